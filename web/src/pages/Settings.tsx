import { PlaceholderPage } from './shared/PlaceholderPage';

export default function Settings() {
  return <PlaceholderPage title="Configurações" />;
}
